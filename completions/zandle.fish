# fish completion for zandle(1). Installed as
# share/fish/vendor_completions.d/zandle.fish.

function __zandle_main
    not __fish_seen_subcommand_from ui
end

function __zandle_ui
    __fish_seen_subcommand_from ui
end

complete -c zandle -f -n '__fish_use_subcommand' -a ui -d 'Serve the web interface on the loopback address'
complete -c zandle -n __zandle_main -F

# Scan
complete -c zandle -n __zandle_main -x -l min-size -d 'Ignore files smaller than SIZE'
complete -c zandle -n __zandle_main -x -l max-size -d 'Skip files larger than SIZE'
complete -c zandle -n __zandle_main -x -s x -l exclude -d 'Skip every path that contains PATTERN'
complete -c zandle -n __zandle_main -x -l name -d 'Collect only files whose name matches GLOB'
complete -c zandle -n __zandle_main -x -l exclude-glob -d 'Skip what matches GLOB as --name matches'
complete -c zandle -n __zandle_main -s 1 -l one-file-system -d 'Stay on the file system of each root'
complete -c zandle -n __zandle_main -s L -l follow-symlinks -d 'Follow symbolic links inside the directories'
complete -c zandle -n __zandle_main -s A -l no-hidden -d 'Skip names that start with a dot'
complete -c zandle -n __zandle_main -x -l max-depth -d 'Look only N levels deep below each PATH'
complete -c zandle -n __zandle_main -r -F -l files-from -d 'Scan the paths listed in FILE (- for stdin)'
complete -c zandle -n __zandle_main -l null -d 'The --files-from list is NUL-separated'
complete -c zandle -n __zandle_main -x -l max-files -d 'Stop collecting after N files'
complete -c zandle -n __zandle_main -x -s j -l threads -d 'Threads that hash and compare'
complete -c zandle -n __zandle_main -l cache -d 'Keep what scans learn in a cache, reuse it (--cache=PATH)'
complete -c zandle -n __zandle_main -l no-cache -d 'Do not use a cache'

# Output
complete -c zandle -n __zandle_main -x -l format -a 'text json fdupes csv jsonl sh' -d 'Output format'
complete -c zandle -n __zandle_main -x -l sort -a 'waste size count path' -d 'Order the groups'
complete -c zandle -n __zandle_main -x -l top -d 'Show only the first N groups'
complete -c zandle -n __zandle_main -s f -l omit-first -d 'Leave out the first member of each group'
complete -c zandle -n __zandle_main -l json -d 'The results document as JSON'
complete -c zandle -n __zandle_main -s 0 -l print0 -d 'NUL-separated paths with the fdupes format'
complete -c zandle -n __zandle_main -l summary -d 'Print only the totals'
complete -c zandle -n __zandle_main -l skipped -d 'List the skipped paths with their reasons'
complete -c zandle -n __zandle_main -l exit-duplicates -d 'Exit with status 3 when duplicates were found'
complete -c zandle -n __zandle_main -l dirs -d 'Report directories with the same contents as another'
complete -c zandle -n __zandle_main -l facts -d 'With --json: the identity of each file and the roots, to act on later'
complete -c zandle -n __zandle_main -r -F -l from -d 'Act on a scan saved by --json --facts instead of scanning'
complete -c zandle -n __zandle_main -s q -l quiet -d 'No progress line'
complete -c zandle -n __zandle_main -l stats -d 'Say how long each stage of the scan took'
complete -c zandle -n __zandle_main -s v -l verbose -d 'Also list every skipped path'

# Acting on duplicates
complete -c zandle -n __zandle_main -l delete -d 'Remove all members of each group but one'
complete -c zandle -n __zandle_main -x -l link -a 'hard symbolic reflink' -d 'Replace duplicates by links'
complete -c zandle -n __zandle_main -l relative -d 'Relative targets for symbolic links'
complete -c zandle -n __zandle_main -l trash -d 'Move all members of each group but one to the trash'
complete -c zandle -n __zandle_main -l same-owner -d 'With --link: leave alone members whose owner, group or mode differ'
complete -c zandle -n __zandle_main -x -l keep -a 'first newest oldest shortest original' -d 'The member that stays'
complete -c zandle -n __zandle_main -x -l prefer -a '(__fish_complete_directories)' -d 'A member under DIR stays'
complete -c zandle -n __zandle_main -x -l protect -a '(__fish_complete_directories)' -d 'Never remove or replace members under DIR'
complete -c zandle -n __zandle_main -l no-recompare -d 'Check identity only, do not compare contents again'
complete -c zandle -n __zandle_main -r -F -l log -d 'Append one JSON line per change to FILE'
complete -c zandle -n __zandle_main -l dry-run -d 'Print the plan, change nothing'
complete -c zandle -n __zandle_main -s y -l yes -d 'Act without asking for confirmation'
complete -c zandle -n __zandle_main -l interactive -d 'Ask for each group which copy stays'
complete -c zandle -n __zandle_main -x -l order -a 'name time ctime depth first newest oldest shortest original' -d 'The member that stays is the first by'
complete -c zandle -n __zandle_main -l reverse -d 'Keep the last in the order instead of the first'

# Reference mode
complete -c zandle -n __zandle_main -l isolate -d 'Only groups with copies under two PATHs or more'
complete -c zandle -n __zandle_main -x -l reference -a '(__fish_complete_directories)' -d 'Members under DIR are never acted on'
complete -c zandle -n __zandle_main -x -l unique-in -a '(__fish_complete_directories)' -d 'List the files under DIR with no copy under the --against directories'
complete -c zandle -n __zandle_main -x -l against -a '(__fish_complete_directories)' -d 'A directory --unique-in compares with'
complete -c zandle -n __zandle_main -s h -l help -d 'Show the options and exit'
complete -c zandle -n __zandle_main -s V -l version -d 'Show the version and exit'

# zandle ui
complete -c zandle -n __zandle_ui -x -a '(__fish_complete_directories)'
complete -c zandle -n __zandle_ui -x -l port -d 'Listen on this port instead of a free one'
complete -c zandle -n __zandle_ui -l no-open -d 'Only print the address, do not open a browser'
complete -c zandle -n __zandle_ui -s h -l help -d 'Show the options and exit'
