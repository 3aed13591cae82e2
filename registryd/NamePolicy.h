// Who may own which name: the registry's policy file, one rule a line, first match wins.
//
//   # a comment, and blank lines, are skipped
//   own PATTERN WHO
//
// PATTERN is a name, or a prefix ending in "*" ("system.*", or "*" for every name). WHO is
// "uid N", "user NAME", "group NAME" (its members, by primary or supplementary group) or
// "anyone". The first rule whose pattern matches a name decides: its WHO may register the
// name and nobody else. A name no rule matches is open to every admitted uid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace registryd {

class NamePolicy {
public:
    // The user and group files that names are looked up in (the daemon links statically, so
    // they are read as files, the way the system's own tools read them).
    struct Accounts {
        std::string passwd;
        std::string group;
        static Accounts fromSystem();
    };

    // The rules of `text`, read from `file` (named in errors); nullopt with "FILE:LINE: what"
    // in `error` at the first line that is wrong. Users and groups are looked up once, here:
    // a group's members are the users whose primary group it is and those it lists.
    static std::optional<NamePolicy> parse(std::string_view text, const std::string& file, const Accounts& accounts,
                                           std::string* error);
    // The policy in the regular file `path`. A FIFO, a device or a folder is refused for what it
    // is; so is a file with nothing but blanks when `inForce` (the policy it would replace) has
    // rules: what a reload catches of a file being rewritten in place, that would lift them all.
    static std::optional<NamePolicy> load(const std::string& path, std::string* error,
                                          const NamePolicy* inForce = nullptr);

    // nullopt when `uid` may register `name` (UTF-8); else the rule that denies it, as
    // "FILE:LINE reserves it (own PATTERN WHO)".
    std::optional<std::string> check(std::string_view name, uid_t uid) const;

    size_t size() const noexcept { return mRules.size(); }

private:
    enum class Who { Uid, Group, Anyone };
    struct Rule {
        std::string prefix;
        bool wildcard = false;
        Who who = Who::Anyone;
        unsigned id = 0;            // the uid
        std::vector<uid_t> members;  // of a group, sorted
        size_t line = 0;
        std::string text;
    };
    std::string mFile;
    std::vector<Rule> mRules;
};

}  // namespace registryd
