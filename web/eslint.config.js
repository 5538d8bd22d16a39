// The pages' lint: ESLint's recommended rules, for modules in the web engine.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["node_modules/", "public/"] },
  js.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: { ...globals.browser },
    },
  },
];
