// vantorel.cli
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_cli_module, "vantorel.cli", nullptr, body);
