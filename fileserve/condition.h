#ifndef VESKARA_FILESERVE_CONDITION_H_
#define VESKARA_FILESERVE_CONDITION_H_

namespace fileserve {

// The outcome of one conditional header field's rule: the field is absent,
// empty or does not apply (kNone), or its condition holds or fails.
enum class Condition { kNone, kTrue, kFalse };

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_CONDITION_H_
