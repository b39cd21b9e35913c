// A visitor built from lambdas, for `std::visit` over the engine's tagged choices.
#pragma once

namespace tessarin {

/// Visitor built from lambdas, for `std::visit` over the engine's tagged choices.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace tessarin
