// vantorel_serving: the service package. It has no initialisation of its own beyond
// serving its two modules, which load only when they are imported.
#include "native/loader.hpp"

extern PyModuleDef vantorel_serving_main_module;
extern PyModuleDef vantorel_serving_client_example_module;

namespace {

using namespace native;

void body(py::module_ &m) {
    install_loader(m, {
                          {"vantorel_serving.main", &vantorel_serving_main_module},
                          {"vantorel_serving.client_example", &vantorel_serving_client_example_module},
                      });
}

}  // namespace

NATIVE_MODULE(vantorel_serving_package, "vantorel_serving", nullptr, body);

PyMODINIT_FUNC PyInit_vantorel_serving(void) { return PyModuleDef_Init(&vantorel_serving_package); }
