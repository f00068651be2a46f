// Every operation of the library on small fixtures, succeeding and failing
// in every way a host can cause without failing allocations: the call
// table shared by the heap test and the valgrind driver.
#ifndef TARVEL_RELIABILITY_EVERY_CALL_H
#define TARVEL_RELIABILITY_EVERY_CALL_H

#include <functional>
#include <string>
#include <vector>

#include "testimg.h"

namespace rel {

struct call {
    std::string name;
    std::function<int()> run;
    int expect; // the result the call must return
};

// Writes the fixtures into dir and returns the calls that use them.
std::vector<call> every_call(const testimg::temp_dir &dir);

} // namespace rel

#endif
