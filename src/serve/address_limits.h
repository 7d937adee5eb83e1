// Counts per client address (request heads in progress, sessions), so that no one client takes what
// every other one needs. A slot is held by a token and given back when the token goes. The relay's
// threads take and give back slots at once: the table has a lock of its own, held for one lookup.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelm::serve {

class AddressCounts {
    struct Table {
        std::mutex m;
        std::unordered_map<std::string, int> counts;
    };

  public:
    AddressCounts() : table_(std::make_shared<Table>()) {}

    class Token {
      public:
        Token(Token&& other) noexcept : table_(std::move(other.table_)), address_(std::move(other.address_)) {}
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }
        const std::string& address() const { return address_; }

      private:
        friend class AddressCounts;
        Token(std::weak_ptr<Table> table, std::string address) : table_(std::move(table)), address_(std::move(address)) {}
        void release();
        std::weak_ptr<Table> table_;
        std::string address_;
    };

    // One more for `address`, unless it holds `limit` already (a limit of 0 or less: none).
    std::optional<Token> take(const std::string& address, int limit);
    // What `address` holds now.
    int count(const std::string& address) const;
    // Addresses that hold anything.
    std::size_t addresses() const;

  private:
    std::shared_ptr<Table> table_;
};

}  // namespace kelm::serve
