/*
 * Counts slots per address in a mutex-guarded table: take() adds one and hands out a Token, whose
 * release() subtracts it again. Tokens hold the table weakly, so one that outlives its
 * AddressCounts gives nothing back.
 */
#include "serve/address_limits.h"

namespace kelm::serve {

AddressCounts::Token& AddressCounts::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        address_ = std::move(other.address_);
    }
    return *this;
}

void AddressCounts::Token::release() {
    const auto table = table_.lock();
    // Emptied first, so a second release, or that of a moved-from token, does nothing.
    table_.reset();
    if (!table) return;
    std::lock_guard lock(table->m);
    const auto it = table->counts.find(address_);
    if (it != table->counts.end() && --it->second <= 0) table->counts.erase(it);
}

std::optional<AddressCounts::Token> AddressCounts::take(const std::string& address, int limit) {
    std::lock_guard lock(table_->m);
    int& n = table_->counts[address];
    // A refusal leaves no zero entry behind: n is at least limit, hence above 0.
    if (limit > 0 && n >= limit) return std::nullopt;
    ++n;
    return Token(table_, address);
}

int AddressCounts::count(const std::string& address) const {
    std::lock_guard lock(table_->m);
    const auto it = table_->counts.find(address);
    return it == table_->counts.end() ? 0 : it->second;
}

std::size_t AddressCounts::addresses() const {
    std::lock_guard lock(table_->m);
    return table_->counts.size();
}

}  // namespace kelm::serve
