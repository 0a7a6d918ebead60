#include "machine/entry/program.hpp"

int main(int argc, char** argv) { return norvo_machine::entry::program_main(argc, argv); }
