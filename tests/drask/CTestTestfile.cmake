# CMake generated Testfile for 
# Source directory: /work/main/tests/drask
# Build directory: /work/main/tests/drask
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/tests/drask/drask_tests[1]_include.cmake")
include("/work/main/tests/drask/drask_command_tests[1]_include.cmake")
