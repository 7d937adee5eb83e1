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
    table_.reset();
    if (!table) return;
    const auto it = table->find(address_);
    if (it != table->end() && --it->second <= 0) table->erase(it);
}

std::optional<AddressCounts::Token> AddressCounts::take(const std::string& address, int limit) {
    int& n = (*table_)[address];
    if (limit > 0 && n >= limit) return std::nullopt;
    ++n;
    return Token(table_, address);
}

int AddressCounts::count(const std::string& address) const {
    const auto it = table_->find(address);
    return it == table_->end() ? 0 : it->second;
}

}  // namespace kelm::serve
