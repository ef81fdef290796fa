# CMake generated Testfile for 
# Source directory: /work/main/src/skin
# Build directory: /work/main/src/skin
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
