
SELECT millis_to_str(MIN(awr.`from`)) snapshot_start
      ,millis_to_str(MAX(awr.`to`)) snapshot_end
      ,(MAX(awr.`to`)-MIN(awr.`from`))*1000000 elapsed_time
      ,SUM(sts[0]) total_db_time
      ,SUM(cnt) total_requests
      ,SUM(sts[15]) total_errors
      ,COUNT(DISTINCT sqlID) total_unique_stmts
      ,SUM(sts[45]) num_pri_scans
      ,SUM(sts[48]) num_seq_scans
      ,ROUND(AVG(sts[0]/cnt)) avg_elapsed_time
      ,ROUND(AVG(sts[3]/cnt)) avg_cpu_time
      ,ROUND(AVG(sts[9]/cnt),3) avg_result_count
      ,ROUND(AVG(sts[12]/cnt),3) avg_result_size
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY "2024-03-01T09:00:00Z", "2024-03-01T11:00:00Z"