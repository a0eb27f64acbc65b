// vantorel.utilities: base64 and ISO-8601 helpers shared by the core.
#include "native/function.hpp"
#include "native/loader.hpp"

namespace {

using namespace native;

void body(py::module_ &m) {
    py::object base64 = import("base64");
    py::object datetime = import_from("datetime", "datetime");
    py::object timezone = import_from("datetime", "timezone");
    m.attr("base64") = base64;
    m.attr("datetime") = datetime;
    m.attr("timezone") = timezone;

    py::object bytes = import_from("builtins", "bytes"), str = import_from("builtins", "str");
    py::object b64encode = base64.attr("b64encode"), b64decode = base64.attr("b64decode");
    def(m, "b64e", {{"b", {}, bytes}}, [b64encode](Args &a) { return b64encode(a[0]).attr("decode")("utf-8"); }, {},
        str);
    def(m, "b64d", {{"s", {}, str}}, [b64decode](Args &a) { return b64decode(a[0].attr("encode")("utf-8")); }, {},
        bytes);
    def(m, "utc_now_iso", {},
        [datetime, timezone](Args &) { return datetime.attr("now")(timezone.attr("utc")).attr("isoformat")(); }, {},
        str);
    def(m, "parse_iso", {{"s", {}, str}}, [datetime](Args &a) { return datetime.attr("fromisoformat")(a[0]); }, {},
        datetime);
}

}  // namespace

NATIVE_MODULE(vantorel_utilities_module, "vantorel.utilities", nullptr, body);
