#!/usr/bin/env zsh
# Types lines into a real interactive zsh (in a pseudo-terminal, zsh/zpty) with compinit and the
# dravik completion loaded, presses Tab at the end of each, and records what the completion
# system did: the matches it was given, the line as Tab left it, and what it was given to show.
#
#   zsh -f zsh_complete.zsh COMPLETION_DIR CASES RESULTS [TIMES]
#
# CASES holds one line to type a line. RESULTS gets one line a case, in order:
#   MATCH|MATCH|...<TAB>BUFFER<TAB>SHOWN|SHOWN|...
# with the matches sorted. SHOWN are, in the order given, the headings and messages (with the
# descriptions format '%d') and the description of each match, runs of blanks squeezed to one.
# A case that gives no result within 20 s is recorded as "(no result)" and the rest are not
# tried. TIMES, when named, gets one line a case: the milliseconds the Tab took inside zsh.
emulate -L zsh
zmodload zsh/zpty || { print -u2 "no zsh/zpty module"; exit 1 }
completion_dir=$1 cases=$2 results=$3 times=${4:-/dev/null}
: >$results
: >$times

# The child records into this file from its Tab widget; one line a press of Tab.
zpty -b complete zsh -f -i || { print -u2 "cannot start zsh in a pseudo-terminal"; exit 1 }
{
  zpty -w complete "PS1='' PS2='' RPS1=''; unsetopt beep"
  zpty -w complete "fpath=(${(q)completion_dir} \$fpath); autoload -Uz compinit; compinit -u -D"
  # Every match the completion functions add passes through here first, so the recorded list is
  # what the completion system was offered, after its own matching against the word. A call
  # with -A, -D or -O adds nothing (helpers such as _describe filter their words so first) and
  # must run once only: -D edits its array in place.
  # What it is given to show: the argument of -x and -X, and the array that -d names.
  zpty -w complete 'compadd() { (( ${@[(I)-[ADO]]} )) && { builtin compadd "$@"; return; }; local -a __got; builtin compadd -O __got "$@"; __matches+=("${__got[@]}"); local -i __at; for (( __at = 1; __at < $#; __at++ )); do case ${@[__at]} in (-[xX]) __shown+=("${@[__at+1]}") ;; (-d) __shown+=("${(@P)${@[__at+1]}}") ;; esac; done; builtin compadd "$@"; }'
  zpty -w complete "__record() { setopt localoptions extendedglob; local __start=\$EPOCHREALTIME; __matches=() __shown=(); zle complete-word; print -r -- \$(( (EPOCHREALTIME - __start) * 1000 )) >>${(q)times}; print -r -- \"\${(j:|:)\${(@o)__matches}}\"\$'\\t'\"\$BUFFER\"\$'\\t'\"\${(j:|:)\${__shown[@]//[[:blank:]]##/ }}\" >>${(q)results}; BUFFER=''; CURSOR=0; }"
  zpty -w complete 'zle -N __record; bindkey "^I" __record'
  # Settings that change what Tab inserts are left at zsh's defaults; listing is quiet, and shows
  # headings and messages (the format style), as most users' settings have it.
  zpty -w complete "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' format '%d'; LISTMAX=100000"
  zpty -w complete 'zmodload zsh/datetime'

  integer count=0 tenths
  local line
  while IFS= read -r line; do
    (( count++ ))
    zpty -w -n complete "$line"$'\t'
    tenths=0
    while (( $(wc -l <$results) < count )); do
      (( tenths++ < 200 )) || { print -r -- "(no result)" >>$results; exit 1 }
      sleep 0.1
      # Drain what the child draws, so that it never blocks on a full terminal.
      while zpty -r -t complete __ignored 2>/dev/null; do :; done
    done
  done <$cases
} always {
  zpty -d complete 2>/dev/null
}
