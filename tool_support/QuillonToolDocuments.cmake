include_guard(GLOBAL)
# quillon_tool_documents(<tool target> <install component>)
#
# Runs the built tool with its hidden --generate option to make its manual
# page (<tool>.1) and bash completion script, and installs them with the tool.
# The tool runs on a private backplane: making documents touches no module.
function(quillon_tool_documents tool component)
  set(manual ${CMAKE_CURRENT_BINARY_DIR}/${tool}.1)
  set(completion ${CMAKE_CURRENT_BINARY_DIR}/${tool}.bash-completion)
  add_custom_command(
    OUTPUT ${manual} ${completion}
    COMMAND ${CMAKE_COMMAND} -E env QUILLON_BACKPLANE=private
            sh -c "\"$0\" --generate man > \"$1\" && \"$0\" --generate bash-completion > \"$2\""
            $<TARGET_FILE:${tool}> ${manual} ${completion}
    DEPENDS ${tool}
    COMMENT "Manual page and bash completion of ${tool}"
    VERBATIM)
  add_custom_target(${tool}-documents ALL DEPENDS ${manual} ${completion})
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${tool} COMPONENT ${component})
endfunction()
