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

}  // namespace wirelark::testing
