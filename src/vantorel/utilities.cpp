// vantorel.utilities: base64 and ISO-8601 helpers shared by the core.
#include "native/fastpath.hpp"
#include "native/function.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

namespace {

using namespace native;

// base64.b64encode(b).decode("utf-8"), with pybase64 doing the work on large regular
// input (native/fastpath.hpp).
py::object b64e(py::object b) { return fast::b64encode_text(b); }

// base64.b64decode(s.encode("utf-8")), likewise.
py::object b64d(py::object s) { return fast::b64decode_text(s); }

py::object parse_iso(const py::dict &g, py::object s) { return global(g, "datetime").attr("fromisoformat")(s); }

void body(py::module_ &m) {
    py::object base64 = import("base64");
    py::object datetime = import_from("datetime", "datetime");
    py::object timezone = import_from("datetime", "timezone");
    m.attr("base64") = base64;
    m.attr("datetime") = datetime;
    m.attr("timezone") = timezone;

    py::object bytes = import_from("builtins", "bytes"), str = import_from("builtins", "str");
    def(m, "b64e", b64e, param("b", bytes), returns(str));
    def(m, "b64d", b64d, param("s", str), returns(bytes));
    def(m, "utc_now_iso", native::utc_now_iso, returns(str));
    def(m, "parse_iso", parse_iso, param("s", str), returns(datetime));
}

}  // namespace

NATIVE_MODULE(vantorel_utilities_module, "vantorel.utilities", nullptr, body);
