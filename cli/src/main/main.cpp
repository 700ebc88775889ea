// The `quelmo` executable.

#include "agent_cli/entry.hpp"

int main(int argc, char** argv) { return quelmo::main(argc, argv); }
