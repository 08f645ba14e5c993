// placeholder until the emulator has sources
