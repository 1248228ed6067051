#include "spark/driver.h"

#include <map>
#include <memory>

namespace orvane::spark {

const engine::Engine kEngine{"spark"};

namespace {

// Sessions and their drivers; keys are kept alive by the driver's reference to the
// session. Touched with the interpreter lock held only. A driver that leaves the
// registry lives on while a call still holds it.
std::map<PyObject*, std::shared_ptr<SparkDriver>>& registry() {
  static auto* drivers = new std::map<PyObject*, std::shared_ptr<SparkDriver>>();
  return *drivers;
}

std::shared_ptr<engine::Driver> registered(PyObject* session) {
  auto& drivers = registry();
  auto it = drivers.find(session);
  return it == drivers.end() ? nullptr : it->second;
}

// The probe of a session without a driver: a Spark Connect session says so itself,
// a local one has lost its JVM context.
bool probe_stopped(nb::handle session, nb::handle context) {
  if (!context.is_valid()) {
    nb::object flag = nb::steal(PyObject_GetAttrString(session.ptr(), "is_stopped"));
    if (flag.is_valid()) return py::truthy(flag);
    PyErr_Clear();
    nb::object found = nb::steal(PyObject_GetAttrString(session.ptr(), "_sc"));
    if (!found.is_valid()) {
      PyErr_Clear();
      return false;
    }
    return probe_stopped(session, found);
  }
  if (context.is_none()) return true;
  nb::object java = nb::steal(PyObject_GetAttrString(context.ptr(), "_jsc"));
  if (!java.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return java.is_none();
}

}  // namespace

SparkDriver::SparkDriver(nb::handle session) : session_(nb::borrow(session)) {
  // A session that does not tell whether it is stopped is probed through its context.
  if (!PyObject_HasAttrString(session.ptr(), "is_stopped")) {
    context_ = nb::steal(PyObject_GetAttrString(session.ptr(), "_sc"));
    if (!context_.is_valid()) PyErr_Clear();
  }
}

bool SparkDriver::stopped() const {
  if (!open_) return true;
  return probe_stopped(session_, context_);
}

bool session_stopped(nb::handle session) {
  if (std::shared_ptr<SparkDriver> driver = spark_driver_of(session)) return driver->stopped();
  return probe_stopped(session, nb::handle());
}

std::shared_ptr<SparkDriver> spark_driver_of(nb::handle connection) {
  std::shared_ptr<engine::Driver> driver = engine::driver_of(connection);
  if (!driver || &driver->engine() != &kEngine) return nullptr;
  return std::static_pointer_cast<SparkDriver>(driver);
}

nb::object SparkDriver::execute(std::string_view sql, const engine::Params& params) {
  nb::object text = py::make_str(sql);
  nb::object run = session_.attr("sql");
  if (!params.named) return run(text);
  return run(text, nb::handle(params.named));
}

void SparkDriver::read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) {
  nb::object frame = execute(sql, params);
  std::vector<nb::object> names;
  for (nb::handle name : frame.attr("columns")) names.push_back(nb::borrow(name));
  std::size_t width = names.size();
  sink.columns(std::move(names));
  nb::object rows = frame.attr("collect")();
  std::vector<nb::object> values(width);
  for (nb::handle row : rows) {
    for (std::size_t i = 0; i < width; ++i) values[i] = nb::borrow(row[i]);
    sink.row(values.data());
  }
}

void SparkDriver::close() {
  session_.attr("stop")();
  open_ = false;
}

std::shared_ptr<SparkDriver> driver_for(nb::handle session) {
  auto& drivers = registry();
  auto it = drivers.find(session.ptr());
  if (it != drivers.end()) return it->second;
  auto made = std::make_shared<SparkDriver>(session);
  drivers.emplace(session.ptr(), made);
  // A local and a Spark Connect session are of different types; each is registered
  // once, the first time a session of it gets its driver.
  engine::register_handle_type(Py_TYPE(session.ptr()), &registered);
  return made;
}

void attach(nb::handle session) { ++driver_for(session)->users; }

void detach(nb::handle session) {
  auto& drivers = registry();
  auto it = drivers.find(session.ptr());
  if (it == drivers.end()) {
    // A session that no call has used through a driver (a subclass's own) stops alone.
    session.attr("stop")();
    return;
  }
  if (it->second->users > 1) {
    --it->second->users;
    return;
  }
  // Held while the session stops: another thread may run meanwhile.
  std::shared_ptr<SparkDriver> driver = it->second;
  driver->close();
  drivers.erase(session.ptr());
}

}  // namespace orvane::spark
