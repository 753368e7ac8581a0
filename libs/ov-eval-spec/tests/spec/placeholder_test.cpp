// Placeholder until the module has tests; delete when the first real test lands.
