"""Rows per second of the whole job, against the libraries a user would pick instead."""
