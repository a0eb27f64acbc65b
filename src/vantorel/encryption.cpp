// vantorel.encryption
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_encryption_module, "vantorel.encryption", nullptr, body);
