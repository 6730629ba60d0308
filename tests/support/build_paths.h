#pragma once

// Where this build's sources and outputs are, for tests that run scripts and tools. The values come
// from one source generated in the build folder, not from every compiler command line, so that a
// compiler cache serves clones of the project in other folders.
namespace wirelark::testing {

const char* sourceDirectory();
const char* binaryDirectory();
// The window executable and the second process that saves rules; empty where the window is not
// built.
const char* appExecutable();
const char* rulesWriterExecutable();
// The Python interpreter for the tests' helper scripts: the one `python3` on the PATH runs, named
// directly (a version manager's shim in front of it costs a second of shell work per call).
const char* pythonExecutable();

}  // namespace wirelark::testing
