"""How close the centres and cost estimates come to k-means on all the data."""
