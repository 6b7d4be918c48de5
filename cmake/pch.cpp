// The unit that the precompiled headers are built with; it holds nothing.
