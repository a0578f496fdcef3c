# cmake/version.cmake against made-up source trees: a tagged git checkout, the same with an
# uncommitted change, a source archive with a VERSION file, a tree with neither, and an
# explicit version over all of them.
#
#   cmake -DSCRIPT=cmake/version.cmake -DGIT=/usr/bin/git -DWORK=<scratch dir> -P this file

function(expect_version name want)
  set(header "${WORK}/${name}.h")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/${name} -DOUTPUT=${header}
                          ${ARGN} -DGIT=${GIT} -P ${SCRIPT}
                  RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "${name}: ${error}")
  endif()
  file(READ "${header}" text)
  if(NOT text MATCHES "#define VERIDY_VERSION \"${want}\"\n")
    message(FATAL_ERROR "${name}: wanted ${want}, got:\n${text}")
  endif()
endfunction()

function(git)
  execute_process(COMMAND ${GIT} -C ${WORK}/checkout ${ARGN} RESULT_VARIABLE failed
                  OUTPUT_QUIET ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "git ${ARGN}: ${error}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/checkout" "${WORK}/archive" "${WORK}/bare")

if(GIT)
  git(init -q)
  file(WRITE "${WORK}/checkout/README" "first\n")
  # A VERSION file beside the git history loses to it: the history is the more exact.
  file(WRITE "${WORK}/checkout/VERSION" "0.0.1\n")
  git(add README VERSION)
  git(-c user.name=t -c user.email=t@example.org commit -q -m first)
  git(-c user.name=t -c user.email=t@example.org tag -a v1.4.0 -m v1.4.0)
  expect_version(checkout "v1.4.0")
  file(WRITE "${WORK}/checkout/README" "changed\n")
  expect_version(checkout "v1.4.0-dirty")
  git(-c user.name=t -c user.email=t@example.org commit -q -a -m second)
  expect_version(checkout "v1.4.0-1-g[0-9a-f]+")
endif()

file(WRITE "${WORK}/archive/VERSION" "  2.0.3\nanything after the first line\n")
expect_version(archive "2.0.3")
expect_version(bare "dev")
expect_version(archive "9.9.9-rc1" -DVERSION=9.9.9-rc1)

# A version that would not survive being a C string, a JSON value or a label is refused.
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/bare -DOUTPUT=${WORK}/bad.h
                        "-DVERSION=1.0\"; rm -rf" -P ${SCRIPT}
                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(NOT failed OR EXISTS "${WORK}/bad.h")
  message(FATAL_ERROR "a version with a quote was accepted")
endif()
file(REMOVE_RECURSE "${WORK}")
