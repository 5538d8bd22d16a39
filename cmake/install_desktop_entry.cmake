# Run by cmake --install: the menu entry, whose Exec names the installed
# program by its full path, known only once the prefix is.
if(IS_ABSOLUTE "${TRELVANIX_BINDIR}")
  set(bindir "${TRELVANIX_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${TRELVANIX_BINDIR}")
endif()
set(program "${bindir}/trelvanix")

# The entry's own escapes: a backslash is written twice in any value; Exec's
# argument is quoted, with \ " ` $ escaped inside the quotes and % doubled.
string(REPLACE "\\" "\\\\" TRELVANIX_TRY_EXEC "${program}")
set(arg "${program}")
string(REPLACE "\\" "\\\\\\\\" arg "${arg}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\\\${special}" arg "${arg}")
endforeach()
string(REPLACE "%" "%%" arg "${arg}")
set(TRELVANIX_EXEC "\"${arg}\"")

configure_file("${TRELVANIX_ENTRY_TEMPLATE}" "${TRELVANIX_ENTRY_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TRELVANIX_DATADIR}/applications"
  TYPE FILE FILES "${TRELVANIX_ENTRY_OUTPUT}")
