"""The command's reading of files, against reading them alone."""
