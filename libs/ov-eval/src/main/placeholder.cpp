// Placeholder until the module has sources; delete when the first real file lands.
