# Runs the layering check on a small tree: two layers, the test support below them, a
# fixture folder between them and a layer of ordered folders on top. The check must accept downward includes and refuse each
# upward one, library code including test support, and a folder of sources the ordered list leaves out.
set(root ${WORK_DIR}/layering_fixture)
file(REMOVE_RECURSE ${root})
file(WRITE ${root}/CMakeLists.txt "add_subdirectory(tests/support)\nadd_subdirectory(src/low)\n"
           "add_subdirectory(tests/support/net)\nadd_subdirectory(src/high)\nadd_subdirectory(src/top)\n")
file(WRITE ${root}/src/high/high.hpp "#pragma once\n#include \"low/low.hpp\"\n")
file(WRITE ${root}/src/low/low.hpp "#pragma once\n")
file(WRITE ${root}/src/low/tests/low_test.cpp "#include \"support/wait.hpp\"\n")
file(WRITE ${root}/src/high/tests/high_test.cpp "#include \"support/net/fixture.hpp\"\n")
file(WRITE ${root}/src/top/CMakeLists.txt "velmora_layer(top DEPS high\n  ORDERED_SUBDIRS base mechanisms/sign\n  TEST_DEPS t)\n")
file(WRITE ${root}/src/top/base/base.hpp "#pragma once\n#include \"high/high.hpp\"\n")
file(WRITE ${root}/src/top/mechanisms/sign/sign.hpp "#pragma once\n#include \"top/base/base.hpp\"\n")
file(WRITE ${root}/src/top/base/tests/base_test.cpp "#include \"top/mechanisms/sign/sign.hpp\"\n")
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
expect_refused(src/top/base/base.hpp "#include \"top/mechanisms/sign/sign.hpp\"\n" "top/base includes top/mechanisms/sign")
expect_refused(src/top/base/base.hpp "#include \"top/stray.hpp\"\n" "outside the folders of src/top")

# A folder of sources that the ordered list leaves out would build nothing and be checked as
# its parent.
file(WRITE ${root}/src/top/mechanisms/sign/ec/ec.hpp "#pragma once\n#include \"top/mechanisms/sign/sign.hpp\"\n")
execute_process(COMMAND bash ${CHECK} ${root} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "src/top/mechanisms/sign/ec holds sources but is not in the ORDERED_SUBDIRS")
  message(FATAL_ERROR "accepted: a folder of sources outside the ORDERED_SUBDIRS (${out})")
endif()
file(REMOVE_RECURSE ${root}/src/top/mechanisms/sign/ec)
