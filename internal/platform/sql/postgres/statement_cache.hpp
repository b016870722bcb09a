#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace ovrin::sql::postgres {

// The statements one session has prepared on the server, keyed by text and
// parameter types, least recently used dropped first. A prepared statement
// saves the server parsing and planning the text again on every call.
class StatementCache {
 public:
  struct Statement {
    std::string name;
    // Whether its results are asked for in binary (every column has a
    // binary reader).
    bool binary_results = false;
  };

  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] bool Enabled() const { return capacity_ > 0; }
  [[nodiscard]] std::size_t Size() const { return index_.size(); }

  // The statement prepared for key, now the most recently used; null when
  // there is none.
  const Statement* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->statement;
  }

  // A name no statement of this session has had.
  std::string NewName() { return "ovrin_stmt_" + std::to_string(++counter_); }

  // Records a statement the server has prepared; returns the name of the one
  // dropped to make room, which the caller deallocates.
  std::optional<std::string> Add(const std::string& key, Statement statement) {
    std::optional<std::string> evicted;
    if (index_.size() >= capacity_ && !lru_.empty()) {
      evicted = std::move(lru_.back().statement.name);
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Entry{key, std::move(statement)});
    index_[key] = lru_.begin();
    return evicted;
  }

  void Remove(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    lru_.erase(it->second);
    index_.erase(it);
  }

  void Clear() {
    index_.clear();
    lru_.clear();
  }

 private:
  struct Entry {
    std::string key;
    Statement statement;
  };
  std::size_t capacity_;
  std::size_t counter_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace ovrin::sql::postgres
