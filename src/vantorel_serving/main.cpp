// vantorel_serving.main
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_serving_main_module, "vantorel_serving.main", nullptr, body);
