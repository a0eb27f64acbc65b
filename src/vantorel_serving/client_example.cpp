// vantorel_serving.client_example
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &) {}

}  // namespace

NATIVE_MODULE(vantorel_serving_client_example_module, "vantorel_serving.client_example", nullptr, body);
