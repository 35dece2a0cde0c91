ECHO Lines of an AUTOEXEC.BAT in a FROM_DIRECTORY tree join the generated one.
