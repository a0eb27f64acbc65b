// vantorel.keymanager
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_keymanager_module, "vantorel.keymanager", nullptr, body);
