#pragma once

#include <JavaScriptCore/JavaScript.h>

// JavaScriptCore exports these but leaves them out of its public headers. The limit is measured
// from each entry into the engine; when it passes, the callback runs on the script's own thread: a
// true answer ends the script with an exception that script code cannot catch. After a false one
// the callback is not called again unless it sets the limit anew, which it may do from there.
extern "C" {
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         bool (*callback)(JSContextRef, void*), void* context);
void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
}
