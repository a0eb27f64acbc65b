// vantorel.lock and its module vantorel.lock.lock
#include "native/loader.hpp"

namespace {

using namespace native;

void package_body(py::module_ &) {}
void lock_body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_lock_package, "vantorel.lock", nullptr, package_body);
NATIVE_MODULE(vantorel_lock_module, "vantorel.lock.lock", nullptr, lock_body);
