// Recording::take_back: a failed write's records taken back out of the innermost
// level.
#include "store/revert_log.h"

#include "store/levels_attribute.h"

#include <algorithm>

namespace orvane::store {

namespace {

// The entries of one write by their first item, so that a level of many records is
// walked once; the ones kept natively by their number.
class Taken {
 public:
  template <typename Entries>
  explicit Taken(const Entries& entries) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].size == 0)
        serials_.emplace_back(entries[k].serial, k);
      else
        by_first_.emplace_back(entries[k].items[0].ptr(), k);
    }
    std::sort(by_first_.begin(), by_first_.end());
    std::sort(serials_.begin(), serials_.end());
    taken_.assign(entries.size(), false);
  }

  bool has_serial(std::uint64_t serial) const { return entry_of(serial) != kNone; }

  // The number of the write's entry of the record numbered `serial` (kNone when the
  // record is not one of the write's).
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t entry_of(std::uint64_t serial) const {
    auto it =
        std::lower_bound(serials_.begin(), serials_.end(), std::make_pair(serial, std::size_t{0}));
    return it != serials_.end() && it->first == serial ? it->second : kNone;
  }

  // Whether the record of `items` is one of the write's (and then marks it).
  template <typename Entries>
  bool matches(const Entries& entries, PyObject* const* items, Py_ssize_t size) {
    if (size == 0) return false;
    auto range = std::equal_range(by_first_.begin(), by_first_.end(),
                                  std::make_pair(items[0], std::size_t{0}),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) {
      const auto& mine = entries[it->second];
      bool same = !taken_[it->second] && size >= mine.size;
      for (int j = 1; same && j < mine.size; ++j) same = items[j] == mine.items[j].ptr();
      if (same) {
        // A copy this write made heads only records of this write: every one goes.
        // The state store's records hold the caller's objects, which an earlier
        // write may have recorded as well: one record per entry goes.
        if (mine.size > 1) taken_[it->second] = true;
        return true;
      }
    }
    return false;
  }

  // The copies made since for the write's records that waited: from then on they are
  // known by their copy.
  void learn(std::vector<std::pair<PyObject*, std::size_t>> more) {
    by_first_.insert(by_first_.end(), more.begin(), more.end());
    std::sort(by_first_.begin(), by_first_.end());
  }

 private:
  std::vector<std::pair<PyObject*, std::size_t>> by_first_;
  std::vector<std::pair<std::uint64_t, std::size_t>> serials_;
  std::vector<bool> taken_;
};
}  // namespace

void Recording::take_back() noexcept {
  if (entries_.empty()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    Taken taken(entries_);
    // Records of this write that waited in a log since made into lists: their copies.
    if (NativeLog* old = log_.is_valid() ? as_log(log_.ptr()) : nullptr; old && old->listed) {
      std::vector<std::pair<PyObject*, std::size_t>> copies;
      for (auto& level : *old->levels)
        for (auto& r : level) {
          std::size_t k = r.items[0] ? taken.entry_of(r.serial) : Taken::kNone;
          if (k != Taken::kNone && entries_[k].size == 0) {
            // A version store's record by its copy, which heads no other; a state
            // store's by all its items (its operation heads many).
            entries_[k].size = r.shape >= 0 ? 1 : r.size;
            for (int j = 0; j < entries_[k].size; ++j)
              entries_[k].items[j] = nb::borrow(r.items[j]);
            copies.emplace_back(r.items[0], k);
          }
        }
      taken.learn(std::move(copies));
    }
    Levels at = locate(self_);
    if (at.log) {
      // Releasing a record may run Python code that changes the levels: the innermost
      // level is looked up again at every step.
      auto& levels = *at.log->levels;
      std::size_t i = levels.empty() ? 0 : levels.back().size();
      while (i-- > 0) {
        if (levels.empty()) break;
        std::vector<Record>& level = levels.back();
        if (i >= level.size()) {
          i = level.size();
          continue;
        }
        Record& r = level[i];
        if (taken.has_serial(r.serial) ||
            (r.shape < 0 && taken.matches(entries_, r.items, r.size))) {
          Record gone = r;
          level.erase(level.begin() + static_cast<std::ptrdiff_t>(i));
          release(gone);
        }
      }
    } else if (PyList_Check(at.holder.ptr()) && PyList_GET_SIZE(at.holder.ptr()) > 0) {
      nb::object level =
          nb::borrow(PyList_GET_ITEM(at.holder.ptr(), PyList_GET_SIZE(at.holder.ptr()) - 1));
      if (PyList_Check(level.ptr())) {
        // Removing a record may run Python code (finalizers) that changes the level:
        // its size is read again at every step.
        for (Py_ssize_t i = PyList_GET_SIZE(level.ptr()) - 1; i >= 0; --i) {
          if (i >= PyList_GET_SIZE(level.ptr())) continue;
          PyObject* rec = PyList_GET_ITEM(level.ptr(), i);
          if (!PyTuple_Check(rec)) continue;
          if (taken.matches(entries_, &PyTuple_GET_ITEM(rec, 0), PyTuple_GET_SIZE(rec)))
            PyList_SetSlice(level.ptr(), i, i + 1, nullptr);
        }
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(self_);
  } catch (...) {
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self_.ptr());
  PyErr_Restore(type, value, traceback);
}

}  // namespace orvane::store
