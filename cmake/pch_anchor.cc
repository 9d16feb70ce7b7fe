// The translation unit that the shared precompiled headers are built beside; it has no code.
