"""The page modules import one way: no module imports one that imports it back,
directly or through others (web/src/main/render.js takes the calls that would
go up)."""
import os
import re
import unittest

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "web", "src")
IMPORT = re.compile(r"""(?:^|\n)\s*(?:import|export)\b[^'";]*?\bfrom\s*['"](\.[^'"]+)['"]"""
                    r"""|(?:^|\n)\s*import\s*['"](\.[^'"]+)['"]"""
                    r"""|\bimport\(\s*['"](\.[^'"]+)['"]\s*\)""")


def module_graph(root):
    graph = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if not name.endswith(".js"):
                continue
            path = os.path.normpath(os.path.join(folder, name))
            with open(path, encoding="utf-8") as f:
                text = f.read()
            graph[path] = [os.path.normpath(os.path.join(folder, next(g for g in m if g)))
                           for m in IMPORT.findall(text)]
    return graph


def cycles(graph):
    found, state = [], {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for dep in graph.get(node, []):
            if state.get(dep) == "open":
                found.append(path[path.index(dep):] + [dep])
            elif dep not in state:
                visit(dep, path)
        path.pop()
        state[node] = "done"

    for node in graph:
        if node not in state:
            visit(node, [])
    return found


class ModuleImports(unittest.TestCase):
    def test_the_finder_sees_a_circle(self):
        self.assertEqual(cycles({"a": ["b"], "b": ["c"], "c": ["a"], "d": ["a"]}),
                         [["a", "b", "c", "a"]])
        self.assertEqual(cycles({"a": ["b", "c"], "b": ["c"], "c": []}), [])

    def test_no_page_module_imports_in_a_circle(self):
        graph = module_graph(SRC)
        self.assertIn(os.path.normpath(os.path.join(SRC, "main", "recording.js")), graph)
        rel = lambda p: os.path.relpath(p, SRC)
        self.assertEqual([" -> ".join(map(rel, c)) for c in cycles(graph)], [])


if __name__ == "__main__":
    unittest.main()
