// A library of no files of its own in the fuzz build, where its files are left out.
