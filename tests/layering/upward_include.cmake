# Runs the layering check on a small tree: two layers, the test support below them and a
# fixture folder between them. The check must accept downward includes and refuse each
# upward one, and library code including test support.
set(root ${WORK_DIR}/layering_fixture)
file(REMOVE_RECURSE ${root})
file(WRITE ${root}/CMakeLists.txt "add_subdirectory(tests/support)\nadd_subdirectory(src/low)\n"
           "add_subdirectory(tests/support/net)\nadd_subdirectory(src/high)\n")
file(WRITE ${root}/src/high/high.hpp "#pragma once\n#include \"low/low.hpp\"\n")
file(WRITE ${root}/src/low/low.hpp "#pragma once\n")
file(WRITE ${root}/src/low/tests/low_test.cpp "#include \"support/wait.hpp\"\n")
file(WRITE ${root}/src/high/tests/high_test.cpp "#include \"support/net/fixture.hpp\"\n")
file(WRITE ${root}/tests/support/wait.hpp "#pragma once\n")
file(WRITE ${root}/tests/support/net/fixture.hpp "#pragma once\n#include \"low/low.hpp\"\n#include \"support/wait.hpp\"\n")

function(expect_refused file text why)
  file(READ ${root}/${file} saved)
  file(APPEND ${root}/${file} "${text}")
  execute_process(COMMAND bash ${CHECK} ${root} RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "${why}")
    message(FATAL_ERROR "accepted: ${file} with ${text} (${out})")
  endif()
  file(WRITE ${root}/${file} "${saved}")
endfunction()

execute_process(COMMAND bash ${CHECK} ${root} RESULT_VARIABLE downward ERROR_VARIABLE downward_text)
if(NOT downward EQUAL 0)
  message(FATAL_ERROR "a downward include was refused: ${downward_text}")
endif()
expect_refused(src/low/low.hpp "#include \"high/high.hpp\"\n" "low includes high")
expect_refused(src/low/tests/low_test.cpp "#include \"support/net/fixture.hpp\"\n" "low includes support/net")
expect_refused(tests/support/wait.hpp "#include \"low/low.hpp\"\n" "support includes low")
expect_refused(tests/support/net/fixture.hpp "#include \"high/high.hpp\"\n" "support/net includes high")
expect_refused(src/low/low.hpp "#include \"support/wait.hpp\"\n" "includes the test support")
