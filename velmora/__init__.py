"""Velmora: model-driven business application."""
