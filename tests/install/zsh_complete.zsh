# zsh -f zsh_complete.zsh COMPLETIONS_DIR SCRATCH_DIR LINE
#
# Prints, one per line, the words zsh's completion system offers for LINE
# (typed into an interactive zsh, then Tab), with the _zandle of
# COMPLETIONS_DIR loaded by compinit. compadd is wrapped to print what it
# is given instead of adding it.
zmodload zsh/zpty || exit 1
zpty z zsh -f -i
zpty -w z "PROMPT='' RPROMPT=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)2}/zcompdump"
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  local -a hits; local h
  builtin compadd -A hits "$@"
  for h in $hits; do print -r -- "<<$h>>"; done
  builtin compadd -Q -U ""
}'
zpty -w z 'bindkey "^I" complete-word; print -- ready-$((1+1))'
zpty -r z line '*ready-2*'
# Tab, then clear the line and print a mark: zle handles the keys in
# order, so the mark comes after every word the completion printed.
zpty -w -n z "$3"$'\t'$'\x15'
zpty -w z 'print -- done-$((2+2))'
out=
while zpty -r z line; do
  out+=$line
  [[ $line == *done-4* ]] && break
done
zpty -d z
print -r -- "$out" | grep -ao '<<[^>]*>>' | sed 's/^<<//;s/>>$//' | sort -u
