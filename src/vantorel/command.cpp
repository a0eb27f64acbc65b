// vantorel.command
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_command_module, "vantorel.command", nullptr, body);
