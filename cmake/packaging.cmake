# The Debian package of the agent (`make package`): packaging/build-deb.sh over the program that
# this tree builds. In the test tree that is the sanitized program, which tests/package installs
# into a scratch root; the package around it is the same.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_architecture
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(BELMORIC_DEB
    ${PROJECT_BINARY_DIR}/package/belmoric-agent_${PROJECT_VERSION}_${deb_architecture}.deb)
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
add_custom_command(OUTPUT ${BELMORIC_DEB}
  COMMAND bash ${packaging_dir}/build-deb.sh $<TARGET_FILE:belmoric-agent> ${PROJECT_VERSION}
          ${BELMORIC_DEB} ${PROJECT_BINARY_DIR}/package/tree
  DEPENDS belmoric-agent ${packaging_dir}/build-deb.sh ${packaging_dir}/control.in
          ${packaging_dir}/belmoric-agent.service ${packaging_dir}/debian/preinst
          ${packaging_dir}/debian/postinst
          ${packaging_dir}/debian/prerm ${packaging_dir}/debian/postrm
  COMMENT "Building the Debian package belmoric-agent ${PROJECT_VERSION}"
  VERBATIM)
add_custom_target(deb ALL DEPENDS ${BELMORIC_DEB})
