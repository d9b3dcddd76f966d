/*
 * Registers the text names of the PadType and RoundingType enumerators, which the EnumNames lookup
 * uses to map between strings and values.
 */
#include "quorvix/op/util/pad_type.hpp"

namespace qx {

template <>
EnumNames<op::PadType>& EnumNames<op::PadType>::get() {
    // The function-local static builds each table once on first use, and every later call returns
    // that same instance.
    static auto names = EnumNames<op::PadType>("op::PadType",
                                               {{"explicit", op::PadType::EXPLICIT},
                                                {"same_lower", op::PadType::SAME_LOWER},
                                                {"same_upper", op::PadType::SAME_UPPER},
                                                {"valid", op::PadType::VALID},
                                                {"notset", op::PadType::NOTSET}});
    return names;
}

template <>
EnumNames<op::RoundingType>& EnumNames<op::RoundingType>::get() {
    static auto names = EnumNames<op::RoundingType>("op::RoundingType",
                                                    {{"floor", op::RoundingType::FLOOR},
                                                     {"ceil", op::RoundingType::CEIL},
                                                     {"ceil_torch", op::RoundingType::CEIL_TORCH}});
    return names;
}

}  // namespace qx
