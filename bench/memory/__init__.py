"""Resident memory over long streams."""
