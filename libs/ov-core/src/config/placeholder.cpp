// Placeholder until the library has sources; delete when the first real file lands.
