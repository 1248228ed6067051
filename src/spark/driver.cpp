#include "spark/driver.h"

#include <map>
#include <memory>

namespace orvane::spark {

namespace {

// Sessions and their drivers; keys are kept alive by the driver's reference to the
// session. Touched with the interpreter lock held only.
std::map<PyObject*, std::unique_ptr<SparkDriver>>& registry() {
  static auto* drivers = new std::map<PyObject*, std::unique_ptr<SparkDriver>>();
  return *drivers;
}

}  // namespace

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

SparkDriver& driver_for(nb::handle session) {
  auto& drivers = registry();
  auto it = drivers.find(session.ptr());
  if (it != drivers.end()) return *it->second;
  auto made = std::make_unique<SparkDriver>(session);
  SparkDriver& ref = *made;
  drivers.emplace(session.ptr(), std::move(made));
  return ref;
}

void attach(nb::handle session) { ++driver_for(session).users; }

void detach(nb::handle session) {
  auto& drivers = registry();
  auto it = drivers.find(session.ptr());
  if (it == drivers.end() || it->second->users <= 1) {
    SparkDriver& driver = driver_for(session);
    driver.close();
    drivers.erase(session.ptr());
    return;
  }
  --it->second->users;
}

}  // namespace orvane::spark
