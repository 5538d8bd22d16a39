// Keeps the fakes library non-empty; most fakes are header-only.
