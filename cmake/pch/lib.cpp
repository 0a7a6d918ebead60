// The library side of the precompiled headers has no code of its own.
