// Placeholder until the library has tests; delete when the first real test lands.
