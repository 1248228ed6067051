"""Small helpers of the framework."""
