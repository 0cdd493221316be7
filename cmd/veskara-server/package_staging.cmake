# Run by CPack between staging the install and packing it, to finish what
# Debian's own tools would: modes that do not depend on the builder's umask,
# and a binary stripped as dh_strip strips it.
file(GLOB_RECURSE staged LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS staged)
  if(IS_SYMLINK "${entry}")
    continue()
  elseif(IS_DIRECTORY "${entry}")
    # The install made these on its way, under the builder's umask; under
    # umask 077 the package would ship directories such as
    # /usr/share/doc/veskara-server that only root can enter.
    file(CHMOD "${entry}" PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  elseif(entry MATCHES "/bin/veskara-server$")
    # CPack's strip leaves the .comment section, which holds nothing but
    # the compiler's version strings.
    execute_process(
      COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment
              --remove-section=.note "${entry}"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
